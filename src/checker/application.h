// The application object. Handlers catch at their own boundary; this is the
// backstop for anything that still reaches the event loop, so that one bad
// event is reported instead of ending the program.
#pragma once

#include <QApplication>

class TApplication : public QApplication {
    Q_OBJECT
public:
    TApplication(int& argc, char** argv);

    bool notify(QObject* receiver, QEvent* event) override;
};
