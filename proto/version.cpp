#include "proto/version.hpp"
