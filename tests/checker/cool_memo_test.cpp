// The memo's lines: a burst becomes one edit when the event loop comes round,
// and reads and clears see every line added before them, in order.
#include "cool/cool_memo.h"

#include <QScrollBar>
#include <QTest>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>

class CoolMemoTest : public QObject {
    Q_OBJECT

private slots:
    void burstIsOneEditWhenTheLoopComesRound()
    {
        TCoolMemo memo;
        int edits = 0;
        connect(memo.document(), &QTextDocument::contentsChange, this, [&] { ++edits; });
        for (int burst = 0; burst < 3; ++burst) {
            for (int i = 0; i < 64; ++i)
                memo.Lines().Add(QString("line %1.%2").arg(burst).arg(i));
            QCOMPARE(memo.PendingLines(), 64);
            QCOMPARE(memo.document()->isEmpty(), burst == 0);
            QCoreApplication::processEvents();
            QCOMPARE(memo.PendingLines(), 0);
            QCOMPARE(edits, burst + 1);
        }
        const QStringList lines = memo.Lines().Strings();
        QCOMPARE(lines.size(), 192);
        QCOMPARE(lines.first(), QString("line 0.0"));
        QCOMPARE(lines[64], QString("line 1.0"));
        QCOMPARE(lines.last(), QString("line 2.63"));
    }

    void readsSettleWhatIsPendingInOrder()
    {
        TCoolMemo memo;
        QCOMPARE(memo.Lines().Count(), 0);
        QCOMPARE(memo.Lines().Strings(), QStringList{});
        memo.Lines().Add("first");
        QCOMPARE(memo.Lines().Count(), 1);
        memo.Lines().Add("second");
        memo.Lines().Add("");
        memo.Lines().Add("fourth");
        QCOMPARE(memo.Lines().Text(), QString("first\nsecond\n\nfourth"));
        QCOMPARE(memo.Lines().Strings(), QStringList({"first", "second", "", "fourth"}));
        QCOMPARE(memo.PendingLines(), 0);
    }

    void clearDropsPendingLinesAndLaterOnesStay()
    {
        TCoolMemo memo;
        memo.Lines().Add("settled");
        QCOMPARE(memo.Lines().Count(), 1);
        memo.Lines().Add("pending");
        memo.Lines().Clear();
        memo.Lines().Add("after");
        QCoreApplication::processEvents();
        QCOMPARE(memo.Lines().Strings(), QStringList{"after"});
        memo.Lines().Clear();
        QCoreApplication::processEvents();
        QCOMPARE(memo.Lines().Strings(), QStringList{});
        QCOMPARE(memo.toPlainText(), QString());
    }

    void userTextStaysAndLinesFollowIt()
    {
        TCoolMemo memo;
        memo.setPlainText("typed");
        memo.moveCursor(QTextCursor::End);
        memo.Lines().Add("logged");
        QCOMPARE(memo.Lines().Strings(), QStringList({"typed", "logged"}));
        // A caret at the end moves on with the new lines.
        QCOMPARE(memo.textCursor().position(), memo.document()->characterCount() - 1);
    }

    // Appending keeps what the user selected, and where the user scrolled to;
    // a view at the end follows the new lines.
    void selectionAndViewSurviveAppending()
    {
        TCoolMemo memo;
        memo.resize(200, 120);
        memo.show();
        QVERIFY(QTest::qWaitForWindowExposed(&memo));
        for (int i = 0; i < 200; ++i)
            memo.Lines().Add(QString("line %1").arg(i));
        QCoreApplication::processEvents();
        QScrollBar* bar = memo.verticalScrollBar();
        QVERIFY(bar->maximum() > 0);
        QCOMPARE(bar->value(), bar->maximum());

        // Select all while at the end: the selection stays (and takes in the
        // new lines), and the view keeps following.
        memo.selectAll();
        const QString selected = memo.textCursor().selectedText();
        memo.Lines().Add("line 200");
        QCoreApplication::processEvents();
        QVERIFY(memo.textCursor().hasSelection());
        QVERIFY(memo.textCursor().selectedText().startsWith(selected));
        QCOMPARE(memo.textCursor().selectionStart(), 0);
        QCOMPARE(bar->value(), bar->maximum());

        // A part selected further up, the view scrolled away from the end:
        // both stay as the user left them.
        QTextCursor part(memo.document());
        part.setPosition(memo.document()->findBlockByNumber(10).position());
        part.setPosition(memo.document()->findBlockByNumber(12).position(), QTextCursor::KeepAnchor);
        memo.setTextCursor(part);
        bar->setValue(5);
        for (int i = 201; i < 260; ++i)
            memo.Lines().Add(QString("line %1").arg(i));
        QCoreApplication::processEvents();
        QCOMPARE(memo.textCursor().selectedText(), QString("line 10\u2029line 11\u2029"));
        QCOMPARE(bar->value(), 5);
        QVERIFY(bar->maximum() > 5);

        // Back at the end, it follows again.
        bar->setValue(bar->maximum());
        memo.Lines().Add("line 260");
        QCoreApplication::processEvents();
        QCOMPARE(bar->value(), bar->maximum());
        QCOMPARE(memo.Lines().Strings().last(), QString("line 260"));
    }
};

QTEST_MAIN(CoolMemoTest)
#include "cool_memo_test.moc"
