#pragma once
// Screens that take turns in the window.

enum : int {
    SCREEN_MAIN = 0,
    SCREEN_SETTINGS = 1,
    SCREEN_CAPTURE = 2,
};
