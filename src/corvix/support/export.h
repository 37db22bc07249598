// Marks what a target that hides its internals (corvix_hide_internals() in
// cmake/corvix.cmake) still offers to other targets and tests.
//
// In such a target every symbol is hidden unless marked: put CORVIX_EXPORT
// before each function and on each class (`class CORVIX_EXPORT GitRunner`)
// that another library, a command module or a test uses. In a target that
// does not opt in, the mark changes nothing.
#pragma once

#define CORVIX_EXPORT __attribute__((visibility("default")))
