#include "app/quellon_app.h"

int main(int argc, char** argv) {
    vantrel::CQuellonApp app(argc, argv);
    return app.InitInstance();
}
