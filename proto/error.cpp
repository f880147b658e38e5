#include "proto/error.hpp"
