#pragma once

#include <QString>

// Every text the user sees, in one place so that it can be translated.
namespace parlo::texts {

// Permission help.
inline const QString helpMicrophoneTitle = "Microphone";
inline const QString helpMicrophoneBody =
    "Parlo records from the sound system's default input device while you hold Right Alt. No input device "
    "was found: connect a microphone, or choose one as the default input in your desktop's sound settings.";
inline const QString helpAccessibilityTitle = "Pasting the text";
inline const QString helpAccessibilityBody =
    "Parlo puts the transcribed text on the clipboard and types Ctrl+V into the focused application for you, "
    "through the X server's XTEST extension.";
inline const QString helpNoXTest =
    "This X server does not offer XTEST. Most X servers do; run Parlo in a desktop session whose X server "
    "has it.";
inline const QString helpInputMonitoringTitle = "Hearing Right Alt";
inline const QString helpInputMonitoringBody =
    "Parlo listens for the Right Alt key through the X server's XInput 2 extension. It only listens: the "
    "key still works as before in every application.";
inline const QString helpNoXInput2 = "This X server does not offer XInput 2, which every current X server has.";
inline const QString helpWaylandSession =
    "This is a Wayland session without an X display. Wayland lets no application hear keys or type into "
    "other applications' windows; log in to an X11 session (\"GNOME on Xorg\", for instance) to use Parlo.";
inline const QString helpNoDisplay = "Parlo found no X display (DISPLAY is not set). It needs an X11 session.";

}  // namespace parlo::texts
