/*
 * Holds user-visible strings as constants, some of them with %1 or %2 as places for QString::arg
 * to fill. Being inline, each is one object for the whole program, however many files include it.
 * permissionHelp builds its bodies from the help strings, and ParloApp prints the usage text
 * before a QApplication exists, which a plain QString allows. The texts spell out the key, the
 * keystrokes and the number of permissions, so they must change along with the code that decides
 * these.
 */
#pragma once

#include <QString>

// Every text the user sees, in one place so that it can be translated. Where a text names a macOS thing the
// Linux one stands in its place (the right Alt key for the right Option key, the desktop's settings for
// System Settings).
namespace parlo::texts {

// Menu.
inline const QString menuLoadingModel = "Loading model…";
inline const QString menuReady = "Ready";
inline const QString menuRecording = "Recording…";
inline const QString menuTranscribing = "Transcribing…";
inline const QString menuNeedsAccessibility = "⚠︎ Accessibility permission required";
// Only %1 is a placeholder; the last percent sign has no digit after it and stays, so 42 gives
// "Downloading model — 42%".
inline const QString menuDownloading = "Downloading model — %1%";    // %1: the whole percent
inline const QString menuDownloadingUnknown = "Downloading model…";  // a progress that is no number
inline const QString menuError = "Error: %1";  // %1: the message's whole words within 50 characters
inline const QString menuHint = "Hold Right Alt to dictate";
inline const QString menuDictationOff = "Dictation is off until the next launch";  // in place of the hint
inline const QString menuOpenAccessibility = "Open Accessibility Settings…";
inline const QString menuQuit = "Quit Quillo";

// Onboarding window.
inline const QString windowTitle = "Quillo";
inline const QString buttonGetStarted = "Get started";
inline const QString buttonContinue = "Continue";
inline const QString buttonPleaseWait = "Please wait…";
inline const QString buttonTryAgain = "Try again";
inline const QString buttonDone = "Done";
// The same word as windowTitle but a separate string: ParloApp also sets windowTitle as the
// application name, so changing that one changes more than a heading.
inline const QString welcomeTitle = "Quillo";
inline const QString welcomeSubtitle = "Voice typing for any app";
inline const QString featureHoldTitle = "Hold Right Alt";
inline const QString featureHoldSubtitle = "In any text field";
inline const QString featureCursorTitle = "Text appears at the cursor";
inline const QString featureCursorSubtitle = "Right where you are typing";
inline const QString featureLocalTitle = "Fully on-device";
inline const QString featureLocalSubtitle = "On this computer, no cloud";
// The count is written out and must match allPermissions, which has three entries.
inline const QString permissionsTitle = "Three permissions needed";
// The compiler joins the pieces with nothing between them, so the space that ends a piece is
// needed; the same goes for the long help texts below.
inline const QString permissionsBody =
    "Quillo will request each one. Turn it on in your desktop's settings — the checkmark turns on "
    "automatically.";
inline const QString grantAccess = "Grant access";
inline const QString microphoneTitle = "Microphone";
inline const QString microphoneExplanation = "Record your voice for transcription";
inline const QString accessibilityTitle = "Accessibility";
inline const QString accessibilityExplanation = "Auto-paste the transcribed text";
inline const QString inputMonitoringTitle = "Input Monitoring";
inline const QString inputMonitoringExplanation = "Global Right Alt hotkey across all apps";
inline const QString downloadPreparing = "Preparing";
inline const QString downloadSettingUp = "Setting up Quillo";
inline const QString downloadAlmostReady = "Almost ready";
inline const QString downloadAllSet = "All set";
inline const QString downloadFailed = "Something went wrong";
inline const QString downloadNote = "Downloading the files we need. Just this once — future launches are instant.";
inline const QString downloadBytes = "%1 / %2";  // two formatMB values
// Reads the same as downloadAllSet but stands apart, so that one can be reworded without the
// other.
inline const QString doneTitle = "All set";
inline const QString doneSubtitle = "Quillo lives in your system tray";
inline const QString doneHint = "Hold Right Alt and speak.\nRelease — the text appears where your cursor is.";
inline const QString keyCapLabel = "ALT";

// Permission help.
inline const QString helpMicrophoneTitle = "Microphone";
// Names the cause itself, because permissionHelp adds nothing for the microphone. The default
// launcher shows it when no sound settings program could be started.
inline const QString helpMicrophoneBody =
    "Quillo records from the sound system's default input device while you hold Right Alt. No input device "
    "was found: connect a microphone, or choose one as the default input in your desktop's sound settings.";
inline const QString helpAccessibilityTitle = "Pasting the text";
// Says what the permission is for; permissionHelp adds a reason after a blank line when the
// display or XTEST is missing.
inline const QString helpAccessibilityBody =
    "Quillo puts the transcribed text on the clipboard and types the paste keystroke into the focused application "
    "for you, through the X server's XTEST extension: Ctrl+V, or in a terminal Ctrl+Shift+V (Shift+Insert in "
    "xterm, rxvt, st and Eterm, which paste the primary selection, so the text goes there too).";
// Used when there is an X connection but the extension is lacking; without a connection
// helpWaylandSession or helpNoDisplay takes its place.
inline const QString helpNoXTest =
    "This X server does not offer XTEST. Most X servers do; run Quillo in a desktop session whose X server "
    "has it.";
inline const QString helpInputMonitoringTitle = "Hearing Right Alt";
inline const QString helpInputMonitoringBody =
    "Quillo listens for the Right Alt key through the X server's XInput 2 extension. It only listens: the "
    "key still works as before in every application.";
inline const QString helpNoXInput2 = "This X server does not offer XInput 2, which every current X server has.";
// Serves both accessibility and input monitoring, in a Wayland session without an X connection.
// With XWayland connected it does not appear.
inline const QString helpWaylandSession =
    "This is a Wayland session without an X display. Wayland lets no application hear keys or type into "
    "other applications' windows; log in to an X11 session (\"GNOME on Xorg\", for instance) to use Quillo.";
// The counterpart outside Wayland, for the same two permissions.
inline const QString helpNoDisplay = "Quillo found no X display (DISPLAY is not set). It needs an X11 session.";

// Command line.
inline const QString usage =
    "Usage: parlo [--help | --version]\n"
    "\n"
    "Quillo: hold Right Alt, speak, release. What you said is transcribed on this\n"
    "computer and pasted at the cursor. It lives in the system tray; its first run\n"
    "opens a window that sets it up. It needs an X11 session, a system tray and a\n"
    "microphone as the sound system's default input.\n"
    "\n"
    "  --help     show this help and exit\n"
    "  --version  show the version and exit\n";

}  // namespace parlo::texts
