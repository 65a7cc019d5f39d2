// The skin's controls as a screen reader meets them. Qt's own interfaces
// would read a value label by its bare number ("2") and, on Linux, name a
// drop-down by its picked item; a reader then can't tell what the number
// counts nor what the list is for. A label that is the buddy of another label
// (its heading, set in the form) reads with it: "Number of keys pressed: 2".
// The drop-down is named by its heading, "Input", and says the picked device
// as its value and description.
#pragma once

// Once per process, before the window's first control is asked for; again is
// harmless.
void InstallCoolAccessible();
