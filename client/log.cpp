#include "client/log.hpp"
