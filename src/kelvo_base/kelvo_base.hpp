#pragma once
// The library root: the error value, its Result, and the cancellation token.
#include "kelvo_base/cancel.hpp"
#include "kelvo_base/error.hpp"
