// The form description and the window built from it: every control with its
// class, place, size, text, font and tab order, and the explanation text.
#include "cool/cool_combo_box.h"
#include "cool/cool_images.h"
#include "cool/cool_panel.h"
#include "ui_main_window.h"
#include "window_fixture.h"

#include <QPlainTextEdit>
#include <QScrollBar>

namespace {

// Compared character for character with the text of Memo3, so spelling and spaces count, including
// the trailing space after "contact". An empty string stands for a blank line in the memo.
const QStringList kExplanation = {
    "Explanation:",
    "Select an input device and click Start.",
    "Press middle C. This should produce 1 line in BOX B.",
    "Release middle C. This should produce 1 line in BOX B.",
    "Press a D. This should produce 1 line in BOX B.",
    "Release the D. This should produce 1 line in BOX B.",
    "",
    "If you see 4 lines, than you can use our software!",
    "Check also if \"Number of keys pressed\" is correct.",
    "",
    "If you don't see 4 lines, click Reset and do the following:",
    "",
    "Select an input device. DON'T PRESS START.",
    "Press middle C. This should produce 1 line in BOX A.",
    "Release middle C. This should produce 1 line in BOX A.",
    "Press a D. This should produce 1 line in BOX A.",
    "Release the D. This should produce 1 line in BOX A.",
    "",
    "Copy and paste the results from BOX A and mail them to us through our contact ",
    "form on the ",
    "website.",
};

// One expected control. The geometry is relative to the parent panel. A null text means the text
// is not compared here, as for Memo3, whose lines have their own test; an empty string does demand
// an empty control.
struct Row {
    const char* name;
    const char* className;
    QRect geometry;
    const char* text;
};

// The table of the form, in the form's order.
const Row kControls[] = {
    {"lInput", "TCoolLabel", {11, 12, 25, 14}, "Input"},
    {"lKey", "TCoolLabel", {196, 43, 56, 14}, "Press a key"},
    {"lPress", "TCoolLabel", {269, 43, 25, 14}, "Input"},
    {"CoolLabel1", "TCoolLabel", {263, 6, 102, 21}, "Count down:"},
    {"lCountDown", "TCoolLabel", {367, 5, 35, 25}, "300"},
    {"lDebug", "TCoolLabel", {347, 219, 7, 15}, "0"},
    {"CoolLabel9", "TCoolLabel", {109, 72, 33, 14}, "BOX A"},
    {"CoolLabel10", "TCoolLabel", {286, 72, 33, 14}, "BOX B"},
    {"CoolLabel11", "TCoolLabel", {220, 219, 121, 14}, "Number of keys pressed: "},
    {"cmbInput", "TCoolComboBox", {48, 10, 200, 19}, ""},
    {"bReset", "TCoolBtn", {54, 36, 43, 25}, "Reset"},
    {"bStart", "TCoolBtn", {113, 36, 75, 25}, "Start"},
    {"memo2", "TCoolMemo", {219, 87, 150, 129}, ""},
    {"memo1", "TCoolMemo", {48, 87, 150, 129}, ""},
    {"Memo3", "QPlainTextEdit", {8, 240, 396, 236}, nullptr},
};

// Reads the visible text through whichever Qt base class the control derives from, so one table
// column serves labels, buttons, memos and the combo box. For a combo box it is the current item,
// which is empty as long as the list has no items.
QString DriverText(QWidget* control)
{
    if (auto* label = qobject_cast<QLabel*>(control))
        return label->text();
    if (auto* button = qobject_cast<QAbstractButton*>(control))
        return button->text();
    if (auto* memo = qobject_cast<QPlainTextEdit*>(control))
        return memo->toPlainText();
    if (auto* list = qobject_cast<QComboBox*>(control))
        return list->currentText();
    return {};
}

}  // namespace

class FormTest : public QObject {
    Q_OBJECT

private slots:
    // Checks the bare form on a plain QWidget, without TfMain's start-up code. Some values
    // therefore differ from those in windowAfterStartUp: lCountDown holds "300" here and "30"
    // there, and lPress holds "Input" here and nothing there.
    void formDescriptionHoldsTheTable()
    {
        QWidget form;
        Ui::TfMain ui;
        ui.setupUi(&form);
        QCOMPARE(form.windowTitle(), QString("Keytrace"));
        QCOMPARE(form.size(), QSize(414, 490));
        QCOMPARE(form.font().family(), QString("MS Sans Serif"));
        // A missing property would read as an invalid variant and convert to 0, so this also
        // proves that the form sets it.
        QCOMPARE(form.property("fontHeight").toInt(), -11);

        auto* panel = Find<QWidget>(form, "CoolPanel1");
        QCOMPARE(panel->metaObject()->className(), "TCoolPanel");
        for (const Row& row : kControls) {
            auto* control = Find<QWidget>(form, row.name);
            // Compares the exact class name, which is stricter than a cast: a TCoolMemo in place
            // of Memo3 would fail although it can be used as a QPlainTextEdit.
            QCOMPARE(control->metaObject()->className(), row.className);
            QCOMPARE(control->parentWidget(), panel);
            QCOMPARE(control->geometry(), row.geometry);
            if (row.text)
                QCOMPARE(DriverText(control), QString(row.text));
        }
        // The panel's children come in the form's order.
        QStringList order;
        // children() also holds objects that are not widgets, so those are skipped. The list
        // follows creation order unless a widget is raised or lowered, and an extra widget in the
        // panel would make the comparison below fail too.
        for (QObject* child : panel->children())
            if (child->isWidgetType())
                order.append(child->objectName());
        QStringList expected;
        for (const Row& row : kControls)
            expected.append(row.name);
        QCOMPARE(order, expected);
    }

    // Heights are negative in the form description. In the running window the same numbers return
    // as positive pixel sizes: -16 becomes 16 for CoolLabel1, -19 becomes 19 for lCountDown and
    // -11 becomes 11 for lDebug.
    void formDescriptionFonts_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("family");
        QTest::addColumn<bool>("bold");
        QTest::addColumn<int>("height");
        QTest::newRow("count down caption") << "CoolLabel1" << "MS Sans Serif" << true << -16;
        QTest::newRow("count down") << "lCountDown" << "MS Sans Serif" << true << -19;
        QTest::newRow("key counter") << "lDebug" << "Arial" << false << -11;
    }

    void formDescriptionFonts()
    {
        QFETCH(QString, name);
        QFETCH(QString, family);
        QFETCH(bool, bold);
        QFETCH(int, height);
        QWidget form;
        Ui::TfMain ui;
        ui.setupUi(&form);
        auto* label = Find<QWidget>(form, name.toLatin1().constData());
        QCOMPARE(label->font().family(), family);
        QCOMPARE(label->font().bold(), bold);
        QCOMPARE(label->property("fontHeight").toInt(), height);
    }

    void explanationLineByLine()
    {
        TestWindow window = MakeWindow({});
        auto* memo = Find<QPlainTextEdit>(*window, "Memo3");
        // split keeps empty parts, so blank lines count as entries and the indexes line up with
        // kExplanation.
        const QStringList lines = memo->toPlainText().split('\n');
        // Must come before the loop: a failed QCOMPARE leaves the function, so the loop never
        // indexes past the end of the shorter list.
        QCOMPARE(lines.size(), kExplanation.size());
        for (int i = 0; i < lines.size(); ++i)
            QCOMPARE(lines[i], kExplanation[i]);
        QVERIFY(!memo->isReadOnly());
        QCOMPARE(memo->lineWrapMode(), QPlainTextEdit::WidgetWidth);
        QCOMPARE(memo->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
    }

    // Checks the form after TfMain's start-up code has run on it: title, position, icon, captions
    // and fonts. No devices are offered, so the values don't depend on an input being present.
    void windowAfterStartUp()
    {
        TestWindow window = MakeWindow({});
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window.window.get()));
        QCOMPARE(window->windowTitle(), QString("Keytrace - v1.0.3"));
        QCOMPARE(window->size(), QSize(414, 490));
        QCOMPARE(window->pos(), QPoint(240, 179));
        QVERIFY(!window->windowIcon().isNull());
        // value(0) gives an invalid size when the icon has no sizes, so the comparison fails
        // instead of reading past an empty list.
        QCOMPARE(window->windowIcon().availableSizes().value(0), QSize(128, 128));

        auto* panel = Find<TCoolPanel>(*window, "CoolPanel1");
        QCOMPARE(panel->geometry(), window->rect());
        QCOMPARE(panel->Images(), window->CoolImages);
        QCOMPARE(window->CoolImages->Count(), 1);
        QVERIFY(!window->CoolImages->Picture(0).isNull());

        // Labels keep their place and take the size of their caption.
        for (const Row& row : kControls) {
            auto* control = Find<QWidget>(*window, row.name);
            QCOMPARE(control->pos(), row.geometry.topLeft());
            // Only the top left corner of a label comes from the table. Its size must fit the
            // caption in the label's own font, so the 102 by 21 listed for CoolLabel1 isn't
            // checked here. A label without text, such as lPress after start-up, is exempt from
            // the size check.
            if (auto* label = qobject_cast<TCoolLabel*>(control)) {
                const QFontMetrics metrics(label->font());
                if (!label->text().isEmpty())
                    QCOMPARE(label->size(), metrics.size(Qt::TextSingleLine, label->text()));
                QVERIFY(!label->autoFillBackground());
            } else {
                QCOMPARE(control->size(), row.geometry.size());
            }
        }
        QCOMPARE(Caption(*window, "lCountDown"), QString("30"));
        QCOMPARE(Caption(*window, "lPress"), QString());
        QCOMPARE(Caption(*window, "lDebug"), QString("0"));

        const QFont countDown = Find<QWidget>(*window, "lCountDown")->font();
        QCOMPARE(countDown.pixelSize(), 19);
        QVERIFY(countDown.bold());
        const QFont caption = Find<QWidget>(*window, "CoolLabel1")->font();
        QCOMPARE(caption.pixelSize(), 16);
        QVERIFY(caption.bold());
        QCOMPARE(Find<QWidget>(*window, "lDebug")->font().pixelSize(), 11);
        QCOMPARE(Find<QWidget>(*window, "memo1")->font().pixelSize(), 11);
        QCOMPARE(window->font().pixelSize(), 11);
    }

    void boxesAndList()
    {
        // One device is needed so that the list has a row 0, whose height is asked from the
        // delegate at the end.
        TestWindow window = MakeWindow({"Keys"});
        for (const char* name : {"memo1", "memo2"}) {
            auto* memo = Find<TCoolMemo>(*window, name);
            QVERIFY(!memo->isReadOnly());
            QCOMPARE(memo->lineWrapMode(), QPlainTextEdit::WidgetWidth);
            QCOMPARE(memo->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
            QCOMPARE(memo->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
        }
        auto* list = Find<TCoolComboBox>(*window, "cmbInput");
        QVERIFY(!list->isEditable());
        QCOMPARE(list->maxVisibleItems(), 8);
        QCOMPARE(list->ItemHeight(), 13);
        // Asks the delegate itself, so the height used to lay out a row must agree with the one
        // that ItemHeight reports.
        QCOMPARE(list->itemDelegate()->sizeHint(QStyleOptionViewItem(), list->model()->index(0, 0)).height(), 13);
    }

    // Walks Qt's focus chain directly instead of pressing Tab. The chain ignores whether a control
    // is enabled, so bReset appears here even though a real Tab skips it while no check is
    // running.
    void tabOrder()
    {
        TestWindow window = MakeWindow({});
        const QStringList stops = {"cmbInput", "bReset", "bStart", "memo2", "memo1", "Memo3"};
        QStringList chain;
        QWidget* first = Find<QWidget>(*window, "cmbInput");
        QWidget* at = first;
        // The chain is a ring, so the walk ends when it returns to its start. The test comes after
        // the step because both pointers are equal at first.
        do {
            // The ring also contains labels and inner widgets, which the name filter drops. A
            // listed control that no longer accepts Tab would be left out of the chain and fail
            // the comparison.
            if (stops.contains(at->objectName()) && (at->focusPolicy() & Qt::TabFocus))
                chain.append(at->objectName());
            at = at->nextInFocusChain();
        } while (at != first);
        QCOMPARE(chain, stops);
        // Labels must refuse focus altogether, by click as well as by Tab.
        for (const char* name : {"lInput", "lKey", "lPress", "CoolLabel1", "lCountDown", "lDebug"})
            QCOMPARE(Find<QWidget>(*window, name)->focusPolicy(), Qt::NoFocus);
    }
};

// Supplies main with the application object that the widgets need. The .moc file is included below
// because FormTest, a Q_OBJECT class, is defined in this source file and not in a header.
QTEST_MAIN(FormTest)
#include "form_test.moc"
