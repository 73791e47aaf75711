#pragma once

#include <QString>

#include <memory>

namespace parlo {

// Where the paster puts the text it pastes.
class ClipboardWriter {
public:
    virtual ~ClipboardWriter() = default;
    // Replaces the clipboard's contents with `text`; false when the clipboard did not take it.
    virtual bool setText(const QString& text) = 0;
    // Offers `text` as the primary selection too (what Shift+Insert and the middle button paste on X11);
    // false when it did not take it.
    virtual bool setPrimaryText(const QString& text) = 0;
    // How many times the text set last has been read since it was set (by this process or another), from
    // the clipboard or the primary selection.
    virtual int timesRead() const = 0;
};

// The desktop's clipboard (the X CLIPBOARD selection, and PRIMARY when asked), served by this process's Qt
// event loop for as long as it owns it: the main thread must stay free to answer the applications that paste.
class SystemClipboard final : public ClipboardWriter {
public:
    bool setText(const QString& text) override;
    bool setPrimaryText(const QString& text) override;
    int timesRead() const override { return reads_ ? *reads_ : 0; }

private:
    std::shared_ptr<int> reads_;  // shared with the clipboard's data, which Qt deletes when it pleases
};

}  // namespace parlo
