#include "app/quellon_app.h"

int main(int argc, char** argv) {
    // Help and version need no display: answered before the window's toolkit
    // looks for one.
    if (const auto answer = vantrel::answerWithoutWindow(argc, argv)) return *answer;
    vantrel::CQuellonApp app(argc, argv);
    return app.InitInstance();
}
