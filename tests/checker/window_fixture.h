// What the window tests share: a window on a scripted driver, its controls by
// name, a pump for the notification channel, and a catcher for error boxes.
#pragma once

#include "cool/cool_label.h"
#include "cool/cool_memo.h"
#include "main_window.h"
#include "platform/fake/fake_driver.h"

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QPointer>
#include <QTimer>
#include <QtTest>

#include <functional>
#include <memory>
#include <string>
#include <vector>

struct TestWindow {
    FakeMidiInDriver* fake = nullptr;  // owned by the window's input component
    std::unique_ptr<TfMain> window;

    TfMain* operator->() const { return window.get(); }
    TfMain& operator*() const { return *window; }
};

inline std::vector<FakeDevice> Devices(const std::vector<std::string>& names)
{
    std::vector<FakeDevice> devices;
    for (const std::string& name : names)
        devices.push_back({name, 1, 2, 3});
    return devices;
}

// script runs on the driver before the window is built from it.
inline TestWindow MakeWindow(const std::vector<std::string>& names,
                             const std::function<void(FakeMidiInDriver&)>& script = {})
{
    auto driver = std::make_unique<FakeMidiInDriver>(Devices(names));
    FakeMidiInDriver* fake = driver.get();
    if (script)
        script(*fake);
    return {fake, std::make_unique<TfMain>(std::move(driver))};
}

template <class Control>
Control* Find(QWidget& window, const char* name)
{
    auto* control = window.findChild<Control*>(QString::fromLatin1(name));
    if (control == nullptr)
        qFatal("no control %s", name);
    return control;
}

inline QStringList BoxLines(TfMain& window, const char* memo)
{
    return Find<TCoolMemo>(window, memo)->Lines().Strings();
}

inline QString Caption(TfMain& window, const char* label)
{
    return Find<TCoolLabel>(window, label)->Caption();
}

// Lets the event loop serve everything the driver has posted so far.
inline void Pump(TfMain& window)
{
    for (int pass = 0; pass < 10000 && window.MidiInput.NotifyWindow().WaitPending(0); ++pass)
        QCoreApplication::processEvents();
    QCoreApplication::processEvents();
}

inline std::uint32_t Packed(std::uint8_t status, std::uint8_t first, std::uint8_t second)
{
    return status | (first << 8) | (second << 16);
}

// The driver calls that open, start, stop and close, in order; the buffer
// traffic in between is left out.
inline QStringList DeviceCalls(const FakeMidiInDriver& fake)
{
    QStringList wanted;
    for (const std::string& call : fake.Calls()) {
        const QString line = QString::fromStdString(call);
        if (line.startsWith(QLatin1String("midiInOpen")) || line == QLatin1String("midiInStart") ||
            line == QLatin1String("midiInStop") || line == QLatin1String("midiInReset") ||
            line == QLatin1String("midiInClose"))
            wanted.append(line);
    }
    return wanted;
}

// Records and closes every message box as soon as it is shown. whileOpen runs
// once for each box while it is still open, inside the box's event loop.
class BoxCatcher : public QObject {
public:
    struct Box {
        QString title;
        QString text;
        QMessageBox::Icon icon;
        QMessageBox::StandardButtons buttons;
    };

    BoxCatcher()
    {
        timer_.setInterval(2);
        connect(&timer_, &QTimer::timeout, this, &BoxCatcher::Poll);
        timer_.start();
    }

    QList<Box> boxes;
    std::function<void()> whileOpen;

    QStringList Texts() const
    {
        QStringList texts;
        for (const Box& box : boxes)
            texts.append(box.text);
        return texts;
    }

private:
    void Poll()
    {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (box == nullptr || seen_.contains(box))
            return;
        seen_.append(box);
        boxes.append({box->windowTitle(), box->text(), box->icon(), box->standardButtons()});
        if (whileOpen)
            whileOpen();
        if (QPointer<QMessageBox> alive = box)
            alive->button(QMessageBox::Ok) ? alive->button(QMessageBox::Ok)->click() : alive->accept();
    }

    QTimer timer_;
    QList<QPointer<QMessageBox>> seen_;
};
