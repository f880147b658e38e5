#include "client/error.hpp"
