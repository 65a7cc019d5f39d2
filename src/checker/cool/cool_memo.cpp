#include "cool_memo.h"

#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>

TCoolMemo::TCoolMemo(QWidget* parent) : QPlainTextEdit(parent)
{
    setLineWrapMode(QPlainTextEdit::WidgetWidth);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // An undo record per burst would grow without bound over a long session
    // and slow every insertion; the boxes are logs, not documents.
    setUndoRedoEnabled(false);
    // Tab moves on to the next control, so that the keyboard alone can reach
    // every one of them; a log has no use for a typed tab.
    setTabChangesFocus(true);
    settleTimer_.setSingleShot(true);
    settleTimer_.setInterval(0);
    connect(&settleTimer_, &QTimer::timeout, this, &TCoolMemo::Settle);
}

void TCoolMemo::Queue(const QString& line)
{
    pending_.append(line);
    if (!settleTimer_.isActive())
        settleTimer_.start();
}

void TCoolMemo::Discard()
{
    settleTimer_.stop();
    pending_.clear();
}

void TCoolMemo::Settle()
{
    settleTimer_.stop();
    if (pending_.isEmpty())
        return;
    QTextDocument* text = document();
    const bool empty = text->isEmpty();
    qsizetype length = 0;
    for (const QString& line : pending_)
        length += line.size() + 1;
    QString chunk;
    chunk.reserve(length);
    for (const QString& line : pending_) {
        if (!chunk.isEmpty() || !empty)
            chunk += QLatin1Char('\n');
        chunk += line;
    }
    pending_.clear();

    // The lines go in through a cursor of their own: the user's caret and
    // selection stay as they are (a selection that reaches the end grows with
    // the new lines, as a caret at the end moves with them), so that a box
    // selected for copying keeps its selection while lines arrive. The view
    // follows the new lines while it is at the end; scrolled away, it stays.
    QScrollBar* bar = verticalScrollBar();
    const int shown = bar->value();
    const bool following = shown >= bar->maximum();
    QTextCursor end(text);
    end.movePosition(QTextCursor::End);
    end.insertText(chunk);
    bar->setValue(following ? bar->maximum() : shown);
}

void TMemoLines::Add(const QString& line)
{
    memo_.Queue(line);
}

void TMemoLines::Clear()
{
    // Clearing after pending additions leaves the box empty either way: they
    // are dropped instead of inserted and then removed.
    memo_.Discard();
    memo_.clear();
}

int TMemoLines::Count()
{
    memo_.Settle();
    const QTextDocument* text = memo_.document();
    return text->isEmpty() ? 0 : text->blockCount();
}

QStringList TMemoLines::Strings()
{
    memo_.Settle();
    const QTextDocument* text = memo_.document();
    if (text->isEmpty())
        return {};
    QStringList lines;
    lines.reserve(text->blockCount());
    for (QTextBlock block = text->begin(); block.isValid(); block = block.next())
        lines.append(block.text());
    return lines;
}

QString TMemoLines::Text()
{
    memo_.Settle();
    return memo_.toPlainText();
}
