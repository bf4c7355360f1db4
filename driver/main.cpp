#include "driver/platform.h"
#include "driver/run.h"

int main(int argc, char** argv)
{
    char** arguments = xlat::platform::utf8_arguments(argc, argv);
    xlat::platform::exit_process(xlat::run(argc, arguments));
}
