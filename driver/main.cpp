// The entry point: the host's set-up, then the run.
#include "driver/platform.h"
#include "driver/run.h"

int main(int argc, char** argv)
{
    char** arguments = xlat::platform::start(argc, argv);
    xlat::platform::wipe_key_copies();
    xlat::platform::exit_process(xlat::run(argc, arguments));
}
