#include "app/Input/Clipboard.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>

namespace parlo {
namespace {

// Text that counts how often it is handed out: Qt reads it to answer each application that pastes it.
class CountedText final : public QMimeData {
public:
    CountedText(const QString& text, std::shared_ptr<int> reads) : reads_(std::move(reads)) { setText(text); }

protected:
    QVariant retrieveData(const QString& mimeType, QMetaType type) const override {
        ++*reads_;
        return QMimeData::retrieveData(mimeType, type);
    }

private:
    std::shared_ptr<int> reads_;
};

// Makes `text` the content of the selection `mode`, its reads counted in `reads`; whether it took.
bool offer(const QString& text, QClipboard::Mode mode, const std::shared_ptr<int>& reads) {
    QClipboard* clipboard = QGuiApplication::clipboard();
    if (clipboard == nullptr) return false;
    clipboard->setMimeData(new CountedText(text, reads), mode);
    // Taking the selection can fail (no X connection, another client won the race): then a paste would
    // insert whatever was there before.
    const QMimeData* data = clipboard->mimeData(mode);
    const bool owned = mode == QClipboard::Selection ? clipboard->ownsSelection() : clipboard->ownsClipboard();
    return owned && data != nullptr && data->text() == text;
}

}  // namespace

bool SystemClipboard::setText(const QString& text) {
    reads_ = std::make_shared<int>(0);
    return offer(text, QClipboard::Clipboard, reads_);
}

bool SystemClipboard::setPrimaryText(const QString& text) {
    if (!reads_) reads_ = std::make_shared<int>(0);
    return offer(text, QClipboard::Selection, reads_);
}

}  // namespace parlo
