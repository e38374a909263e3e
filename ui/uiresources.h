#pragma once

// Registers the images and the Qt translation compiled into the window library.
// The library is static, so the linker drops resource data that nothing refers to;
// every window calls this, and so must anyone who reads ":/res/..." before a window
// exists (the translator at start-up). Safe to call more than once.
void initUiResources();
