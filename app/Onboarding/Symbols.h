#pragma once

#include <QColor>
#include <QRectF>
#include <QWidget>

class QPainter;

namespace parlo {

// The small pictures of the onboarding, drawn by us so that they look the same on every desktop.
enum class Symbol {
    mic,
    checkmark,
    checkmarkCircle,
    arrowRight,
    altKey,
    document,
    lockShield,
    accessibility,
    keyboard
};

// Draws `symbol` into `box` (a square works best) in `color`.
void paintSymbol(QPainter& painter, Symbol symbol, const QRectF& box, const QColor& color);

// A symbol as a widget of a fixed size.
class SymbolView : public QWidget {
public:
    SymbolView(Symbol symbol, int size, QColor color, QWidget* parent = nullptr);
    void setColor(const QColor& color);
    Symbol symbol() const { return symbol_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    Symbol symbol_;
    QColor color_;
};

}  // namespace parlo
