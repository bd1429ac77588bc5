#include "app/cli.h"

#include <gtest/gtest.h>
