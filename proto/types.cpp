#include "proto/types.hpp"
