#include "client/lib.hpp"
