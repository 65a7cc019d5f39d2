// The memo's lines: a burst becomes one edit when the event loop comes round,
// and reads and clears see every line added before them, in order.
#include "cool/cool_memo.h"

#include <QTest>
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
        memo.Lines().Add("logged");
        QCOMPARE(memo.Lines().Strings(), QStringList({"typed", "logged"}));
        // The caret follows the newest line.
        QCOMPARE(memo.textCursor().position(), memo.document()->characterCount() - 1);
    }
};

QTEST_MAIN(CoolMemoTest)
#include "cool_memo_test.moc"
