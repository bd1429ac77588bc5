#include "app/cli.h"

int qz_placeholder;
namespace qz {
int cli_main(int, char**) { return 0; }
}
