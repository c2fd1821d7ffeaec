#include "App/Shell/ApplicationMain.h"
#include "Core/ProcessSetup.h"

int main(int argc, char** argv) {
    qh::setUpProcess();
    return qh::runApplication(argc, argv);
}
