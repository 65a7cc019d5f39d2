// Every letter of the form's texts reaches the screen on Windows, the first
// and the last of a line too. The text itself can be whole while a glyph is
// not drawn (the clipboard then still holds it), so what is compared is the
// drawing: the control grabbed as it is, and grabbed again with its first or
// its last letter blanked. A letter that draws nothing leaves the two grabs
// alike. Runs under Wine on the real Windows platform plugin.
#include "application.h"
#include "note_names.h"
#include "window_fixture.h"

#include <QComboBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextLayout>

#include <functional>

namespace {

// Where the first and the last non-blank characters of text are (one place
// for a one-letter text, none for a blank one).
QList<qsizetype> OuterLetters(const QString& text)
{
    qsizetype first = 0;
    while (first < text.size() && text[first].isSpace())
        ++first;
    if (first == text.size())
        return {};
    qsizetype last = text.size() - 1;
    while (text[last].isSpace())
        --last;
    return first == last ? QList<qsizetype>{first} : QList<qsizetype>{first, last};
}

QString Blanked(QString text, qsizetype index)
{
    text[index] = QLatin1Char(' ');
    return text;
}

QString Missing(const QString& text, qsizetype index)
{
    return QStringLiteral("\"%1\" is drawn the same without its \"%2\" (at %3)").arg(text, text[index]).arg(index);
}

// The line breaks of a paragraph, to see that blanking a letter did not move
// one: a moved break changes the drawing whether the letter shows or not.
QList<QPair<int, int>> Breaks(const QTextBlock& block)
{
    QList<QPair<int, int>> breaks;
    const QTextLayout* layout = block.layout();
    for (int i = 0; i < layout->lineCount(); ++i)
        breaks.append({layout->lineAt(i).textStart(), layout->lineAt(i).textLength()});
    return breaks;
}

// Puts character in place of the one at position (from the paragraph's
// start), with the document's own editing, as typing would.
void Replace(const QTextBlock& block, int position, QChar character)
{
    QTextCursor cursor(block);
    cursor.setPosition(block.position() + position);
    cursor.movePosition(QTextCursor::NextCharacter, QTextCursor::KeepAnchor);
    cursor.insertText(QString(character));
}

}  // namespace

class FormLettersTest : public QObject {
    Q_OBJECT

private slots:
    // The window as it opens, and one during a check with a key pressed, so
    // that the key's label and caption show too.
    void initTestCase()
    {
        idle_ = MakeWindow({"USB Keys"});
        idle_->show();
        QVERIFY(QTest::qWaitForWindowExposed(idle_.window.get()));

        during_ = MakeWindow({"USB Keys"});
        during_->show();
        QVERIFY(QTest::qWaitForWindowExposed(during_.window.get()));
        QTest::mouseClick(Find<QPushButton>(*during_, "bStart"), Qt::LeftButton);
        QVERIFY(during_->Started());
        // The count-down would change its caption between two grabs.
        during_->ThreadedTimer.stop();
        QVERIFY(during_.fake->SendShort(Packed(0x90, 60, 100)));
        QTRY_COMPARE_WITH_TIMEOUT(Caption(*during_, "lPress"),
                                  QStringLiteral("You pressed a ") + QString::fromLatin1(NoteName(60)), 10000);
    }

    void cleanupTestCase()
    {
        idle_.window.reset();
        during_.window.reset();
    }

    void captions_data()
    {
        QTest::addColumn<bool>("duringCheck");
        QTest::addColumn<QString>("control");
        for (const char* name : {"lInput", "cmbInput", "bReset", "bStart", "CoolLabel1", "lCountDown", "CoolLabel9",
                                 "CoolLabel10", "CoolLabel11", "lDebug"})
            QTest::addRow("idle %s", name) << false << QString::fromLatin1(name);
        for (const char* name : {"bReset", "bStart", "lKey", "lPress", "lCountDown", "lDebug"})
            QTest::addRow("check %s", name) << true << QString::fromLatin1(name);
    }

    // Labels, buttons, the boxes' captions and the device list.
    void captions()
    {
        QFETCH(bool, duringCheck);
        QFETCH(QString, control);
        TfMain& window = duringCheck ? *during_ : *idle_;
        auto* widget = Find<QWidget>(window, control.toLatin1().constData());
        QVERIFY(widget->isVisible());

        QString text;
        std::function<void(const QString&)> setText;
        if (auto* label = qobject_cast<QLabel*>(widget)) {
            text = label->text();
            // QLabel's own setText: the label keeps its size, so the grabs
            // compare pixel for pixel.
            setText = [label](const QString& shown) { label->setText(shown); };
        } else if (auto* button = qobject_cast<QAbstractButton*>(widget)) {
            text = button->text();
            setText = [button](const QString& shown) { button->setText(shown); };
        } else if (auto* list = qobject_cast<QComboBox*>(widget)) {
            text = list->currentText();
            setText = [list](const QString& shown) { list->setItemText(list->currentIndex(), shown); };
        } else {
            QFAIL("not a control with a caption");
        }
        const QList<qsizetype> letters = OuterLetters(text);
        QVERIFY(!letters.isEmpty());

        const QImage shown = widget->grab().toImage();
        // Nothing else on the control changes from one grab to the next (no
        // caret, no animation): a difference below is the letter's.
        QCOMPARE(widget->grab().toImage(), shown);
        QStringList missing;
        for (qsizetype index : letters) {
            setText(Blanked(text, index));
            const QImage blanked = widget->grab().toImage();
            setText(text);
            QCOMPARE(blanked.size(), shown.size());
            if (blanked == shown)
                missing.append(Missing(text, index));
        }
        QVERIFY2(missing.isEmpty(), qPrintable(missing.join(QStringLiteral("; "))));
        QCOMPARE(widget->grab().toImage(), shown);
    }

    void explanationLines_data()
    {
        QTest::addColumn<int>("paragraph");
        QTest::addColumn<int>("line");
        auto* explanation = Find<QPlainTextEdit>(*idle_, "Memo3");
        for (QTextBlock block = explanation->document()->begin(); block.isValid(); block = block.next()) {
            const QTextLayout* layout = block.layout();
            for (int i = 0; i < layout->lineCount(); ++i) {
                const QTextLine line = layout->lineAt(i);
                const QString text = block.text().mid(line.textStart(), line.textLength());
                if (!OuterLetters(text).isEmpty())
                    QTest::addRow("%d.%d %s", block.blockNumber(), i, qPrintable(text.trimmed()))
                        << block.blockNumber() << i;
            }
        }
    }

    // Each line of the explanation as it is drawn (a paragraph wider than the
    // box is wrapped into several), scrolled into view.
    void explanationLines()
    {
        QFETCH(int, paragraph);
        QFETCH(int, line);
        auto* explanation = Find<QPlainTextEdit>(*idle_, "Memo3");
        // Its caret blinks while it has the focus.
        QVERIFY(!explanation->hasFocus());
        const QTextBlock block = explanation->document()->findBlockByNumber(paragraph);
        const QTextLayout* layout = block.layout();
        const int start = layout->lineAt(line).textStart();
        const QString text = block.text().mid(start, layout->lineAt(line).textLength());
        const QList<QPair<int, int>> breaks = Breaks(block);

        // The scroll bar counts drawn lines.
        QScrollBar* scroll = explanation->verticalScrollBar();
        scroll->setValue(std::min(block.firstLineNumber() + line, scroll->maximum()));
        const int scrolled = scroll->value();
        for (qsizetype index : OuterLetters(text)) {
            QTextCursor letter(block);
            letter.setPosition(block.position() + start + static_cast<int>(index));
            QVERIFY2(explanation->viewport()->rect().contains(explanation->cursorRect(letter)),
                     "the line is not in view");
        }
        const QImage shown = explanation->grab().toImage();
        QCOMPARE(explanation->grab().toImage(), shown);

        // A line made narrower may take up the next line's first word, and
        // that changes the drawing whatever the letter does: the paragraph's
        // wraps are made hard while it is tested. The blank a wrap leaves at
        // a line's end becomes a line separator, which draws nothing either.
        QList<int> wraps;
        for (int i = 0; i + 1 < layout->lineCount(); ++i)
            wraps.append(layout->lineAt(i).textStart() + layout->lineAt(i).textLength() - 1);
        for (int wrap : wraps)
            QVERIFY2(block.text().at(wrap) == QLatin1Char(' '), "a line wrapped inside a word");
        for (int wrap : wraps)
            Replace(block, wrap, QChar::LineSeparator);
        const bool pinnedBreaks = Breaks(block) == breaks;
        const QImage pinned = explanation->grab().toImage();

        QStringList missing;
        QStringList moved;
        for (qsizetype index : OuterLetters(text)) {
            Replace(block, start + static_cast<int>(index), QLatin1Char(' '));
            if (Breaks(block) != breaks)
                moved.append(text.at(index));
            const QImage blanked = explanation->grab().toImage();
            Replace(block, start + static_cast<int>(index), text.at(index));
            if (blanked == shown)
                missing.append(Missing(text, index));
        }
        for (int wrap : wraps)
            Replace(block, wrap, QLatin1Char(' '));

        QVERIFY2(pinnedBreaks, "a hard wrap moved a line break");
        QVERIFY2(pinned == shown, "the hard wraps changed the drawing");
        QVERIFY2(moved.isEmpty(), qPrintable(QStringLiteral("blanking moved a line break: ") + moved.join(", ")));
        QCOMPARE(scroll->value(), scrolled);
        QVERIFY2(missing.isEmpty(), qPrintable(missing.join(QStringLiteral("; "))));
        QCOMPARE(block.text().mid(start, text.size()), text);
        QCOMPARE(Breaks(block), breaks);
        QCOMPARE(explanation->grab().toImage(), shown);
    }

private:
    TestWindow idle_;
    TestWindow during_;
};

int main(int argc, char** argv)
{
    TApplication application(argc, argv);
    FormLettersTest test;
    return QTest::qExec(&test, argc, argv);
}
#include "form_letters_test.moc"
