// A descriptor that ends a transport's waiting get: polled beside the
// transport's own, signalled from any thread.
#pragma once

// A new waker descriptor; -1 when none can be made.
int aWaker_Create();
// Wakes the get waiting on it (or the next one). Safe on -1.
void aWaker_Signal(int waker);
// After poll reported it readable: takes the signal back.
void aWaker_Take(int waker);
