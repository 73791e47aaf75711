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

}  // namespace

bool SystemClipboard::setText(const QString& text) {
    QClipboard* clipboard = QGuiApplication::clipboard();
    if (clipboard == nullptr) return false;
    reads_ = std::make_shared<int>(0);
    clipboard->setMimeData(new CountedText(text, reads_), QClipboard::Clipboard);
    // Taking the selection can fail (no X connection, another client won the race): then a paste would
    // insert whatever was there before.
    const QMimeData* data = clipboard->mimeData(QClipboard::Clipboard);
    return clipboard->ownsClipboard() && data != nullptr && data->text() == text;
}

}  // namespace parlo
