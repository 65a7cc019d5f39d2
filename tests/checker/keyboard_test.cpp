// The window without a mouse: Tab walks the controls in the form's order,
// leaving the boxes as it enters them; Space presses Start and Reset; Alt+Down
// opens the device list.
#include "cool/cool_combo_box.h"
#include "window_fixture.h"

#include <QAbstractItemView>

namespace {

QString Focused()
{
    QWidget* focus = QApplication::focusWidget();
    return focus ? focus->objectName() : QStringLiteral("(none)");
}

// Where the focus goes with each Tab from the control named first.
QStringList TabWalk(TfMain& window, const char* from, int steps)
{
    Find<QWidget>(window, from)->setFocus(Qt::OtherFocusReason);
    QStringList visited{Focused()};
    for (int step = 0; step < steps; ++step) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        visited.append(Focused());
    }
    return visited;
}

}  // namespace

class KeyboardTest : public QObject {
    Q_OBJECT
private slots:
    void tabWalksTheFormOrderAndSpacePressesTheButtons()
    {
        TestWindow window = MakeWindow({"Keys"});
        window->show();
        QVERIFY(QTest::qWaitForWindowActive(window.window.get()));

        // Idle: Reset is disabled, so Tab passes it by.
        QCOMPARE(TabWalk(*window, "cmbInput", 5),
                 QStringList({"cmbInput", "bStart", "memo2", "memo1", "Memo3", "cmbInput"}));
        QCOMPARE(BoxLines(*window, "memo2"), QStringList());

        Find<QWidget>(*window, "bStart")->setFocus(Qt::OtherFocusReason);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
        QVERIFY(window->Started());

        // During a check the list and Start are disabled.
        QCOMPARE(TabWalk(*window, "bReset", 4), QStringList({"bReset", "memo2", "memo1", "Memo3", "bReset"}));
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
        QVERIFY(!window->Started());
    }

    void altDownOpensTheDeviceList()
    {
        TestWindow window = MakeWindow({"Keys", "More keys"});
        window->show();
        QVERIFY(QTest::qWaitForWindowActive(window.window.get()));
        auto* list = Find<TCoolComboBox>(*window, "cmbInput");
        list->setFocus(Qt::OtherFocusReason);
        QTest::keyClick(list, Qt::Key_Down, Qt::AltModifier);
        QTRY_VERIFY(list->view()->isVisible());
        list->hidePopup();
    }
};

QTEST_MAIN(KeyboardTest)
#include "keyboard_test.moc"
