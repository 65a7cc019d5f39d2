// The window as a screen reader meets it: TfMain on the scripted driver with
// one keyboard, on a real X display, so that Qt's AT-SPI bridge publishes it.
// The reader (reader_test.py) plays the keyboard through standard input, one
// message a line, "STATUS DATA1 DATA2" in decimal; each line read is answered
// "sent" on standard output once the driver has taken it.
#include "main_window.h"
#include "platform/fake/fake_driver.h"

#include <QApplication>
#include <QSocketNotifier>

#include <cstdio>
#include <iostream>
#include <memory>
#include <string>

int main(int argc, char** argv)
{
    QApplication application(argc, argv);
    application.setApplicationName(QStringLiteral("keytrace-reader-window"));

    auto driver = std::make_unique<FakeMidiInDriver>(std::vector<FakeDevice>{{"Fake keyboard", 1, 2, 3}});
    FakeMidiInDriver* keyboard = driver.get();
    TfMain window(std::move(driver));
    window.show();

    QSocketNotifier input(fileno(stdin), QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, &application, [&] {
        std::string line;
        if (!std::getline(std::cin, line)) {
            application.quit();
            return;
        }
        unsigned status = 0, first = 0, second = 0;
        if (std::sscanf(line.c_str(), "%u %u %u", &status, &first, &second) == 3)
            keyboard->SendShort(status | first << 8 | second << 16);
        std::cout << "sent" << std::endl;
    });
    std::cout << "ready" << std::endl;
    return application.exec();
}
