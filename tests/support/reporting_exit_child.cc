/*
 * Gives tests the path of the child program to run.
 */
#include "tests/support/reporting_fixture.h"

namespace qz::test {

fs::path reporting_exit_child_program() { return QZ_REPORTING_EXIT_CHILD_PROGRAM; }

}  // namespace qz::test
