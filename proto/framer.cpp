#include "proto/framer.hpp"
