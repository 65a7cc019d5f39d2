/*
 * Prepares JACK on Linux, then creates the application and the window and runs the event loop.
 */
#include "application.h"
#include "handler_guard.h"
#include "main_window.h"
#include "shown_report.h"

#include <memory>

#ifdef __linux__
#include "platform/jack/jack_library.h"
#endif

int main(int, char** argv)
{
#ifdef __linux__
    AskPipeWireJackForAliases();
    RunOnPipeWireJackIfOnlyItServes(argv);
#endif
    // The program takes no command line: Qt sees the program's name only.
    static int argumentCount = 1;
    TApplication application(argumentCount, argv);
    // Declared after the application, so the window is destroyed before it.
    std::unique_ptr<TfMain> window;
    Guarded([&] { window = std::make_unique<TfMain>(); });
    // Guarded has already shown the error; a null window means that its constructor threw.
    if (!window)
        return 1;
    fMain = window.get();
    fMain->show();
    ShownReporter::WatchIfAsked(*fMain);
    return application.exec();
}
