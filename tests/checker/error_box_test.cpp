// What escapes a handler is shown in the error box and the program goes on:
// the shared guard, the application's backstop and the notification glue.
#include "application.h"
#include "handler_guard.h"
#include "midi/midi_input.h"
#include "notify_glue.h"
#include "platform/notify_channel.h"
#include "window_fixture.h"

#include <stdexcept>

namespace {

// Two event types tell failure and survival apart: QEvent::User throws out of the handler, and
// User + 1 only raises the counter. A test that sends the first and then the second can read from
// the counter whether delivery continued after the exception.
class ThrowingObject : public QObject {
public:
    int handled = 0;

protected:
    bool event(QEvent* event) override
    {
        if (event->type() == QEvent::User)
            throw std::runtime_error("failed in an event handler");
        if (event->type() == QEvent::Type(QEvent::User + 1)) {
            ++handled;
            return true;
        }
        return QObject::event(event);
    }
};

}  // namespace

class ErrorBoxTest : public QObject {
    Q_OBJECT

private slots:
    void guardShowsTheMessage_data()
    {
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("text");
        QTest::newRow("component error") << 0 << "Invalid device ID";
        QTest::newRow("range error") << 1 << "Integer overflow";
        QTest::newRow("not a std exception") << 2 << "Unknown error";
    }

    // Each row's kind selects what is thrown: 0 the component's own error, 1 a standard
    // range_error, and anything else the int 42. An int carries no message, so that row expects
    // the fixed text "Unknown error".
    void guardShowsTheMessage()
    {
        QFETCH(int, kind);
        QFETCH(QString, text);
        BoxCatcher boxes;
        bool after = false;
        Guarded([&] {
            if (kind == 0)
                throw EMidiInputError("Invalid device ID");
            if (kind == 1)
                throw std::range_error("Integer overflow");
            throw 42;
        });
        // Reached only if Guarded returns normally; an exception that got through it would leave
        // the test function before this line.
        after = true;
        QVERIFY(after);
        QCOMPARE(boxes.boxes.size(), 1);
        QCOMPARE(boxes.boxes[0].text, text);
        QCOMPARE(boxes.boxes[0].title, QString("Keytrace"));
        QCOMPARE(boxes.boxes[0].icon, QMessageBox::Critical);
        QCOMPARE(boxes.boxes[0].buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
    }

    void handlerErrorOfTheWindowIsShownAndTheWindowGoesOn()
    {
        BoxCatcher boxes;
        TestWindow window = MakeWindow({"USB Keys", "Port 2"});
        // Close refuses: the switch is reported by the error box.
        window.fake->FailCall("midiInClose", MMSYSERR_ERROR, 0, 1);
        QTest::keyClick(Find<QWidget>(*window, "cmbInput"), Qt::Key_Down);
        QCOMPARE(boxes.Texts(), QStringList{"An unspecified error occurred in the MIDI driver."});
        QTest::mouseClick(Find<QWidget>(*window, "bStart"), Qt::LeftButton);
        QVERIFY(window->Started());
        QTest::mouseClick(Find<QWidget>(*window, "bReset"), Qt::LeftButton);
        QVERIFY(!window->Started());
    }

    void backstopCatchesWhatReachesTheEventLoop()
    {
        BoxCatcher boxes;
        ThrowingObject target;
        // sendEvent delivers at once and leaves ownership with the caller, so this event can live
        // on the stack. postEvent takes ownership and deletes the event later, which is why the
        // two posted ones come from new.
        QEvent failing(QEvent::User);
        QCoreApplication::sendEvent(&target, &failing);
        QCoreApplication::postEvent(&target, new QEvent(QEvent::User));
        QCoreApplication::postEvent(&target, new QEvent(QEvent::Type(QEvent::User + 1)));
        QCoreApplication::processEvents();
        // One box comes from the direct send and one from the posted event. The count of 1 below
        // shows that the event queued behind the failing one still arrived.
        QCOMPARE(boxes.Texts(), QStringList({"failed in an event handler", "failed in an event handler"}));
        QCOMPARE(target.handled, 1);
    }

    void glueReportsAHandlerErrorAndKeepsDelivering()
    {
        BoxCatcher boxes;
        QList<unsigned> delivered;
        // Message 7 throws before the append, so it leaves a box instead of an entry: posting 1,
        // 7, 2, 3 must deliver 1, 2, 3.
        NotifyChannel channel([&](unsigned message) {
            if (message == 7)
                throw EMidiInputError("The MIDI driver ran out of memory.");
            delivered.append(message);
            return true;
        });
        NotifyGlue glue(channel);
        QVERIFY(glue.Watching());
        for (unsigned message : {1u, 7u, 2u, 3u})
            QVERIFY(NotifyPost(channel.Target(), message));
        // QTRY_COMPARE keeps running the event loop until the list matches or its timeout passes,
        // so the test doesn't depend on when the notifications arrive.
        QTRY_COMPARE(delivered, QList<unsigned>({1, 2, 3}));
        QCOMPARE(boxes.Texts(), QStringList{"The MIDI driver ran out of memory."});
    }
};

// Written out instead of QTEST_MAIN because the tests need a TApplication, which that macro would
// not create. It has to exist before any test makes a widget.
int main(int argc, char** argv)
{
    TApplication application(argc, argv);
    ErrorBoxTest test;
    return QTest::qExec(&test, argc, argv);
}
#include "error_box_test.moc"
