#include "driver/platform.h"
#include "driver/run.h"

int main(int argc, char** argv)
{
    xlat::platform::exit_process(xlat::run(argc, argv));
}
