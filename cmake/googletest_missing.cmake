# The one test of a build configured without GoogleTest.
message(FATAL_ERROR "The tests were left out: GoogleTest was not found when this build was configured. "
    "Install it (Debian and Ubuntu: apt-get install libgtest-dev) and configure again.")
