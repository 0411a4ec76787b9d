// A tiny shared library that the dynamic loading tests open with dlopen.
extern "C" {

int hand_tiny_add(int a, int b) { return a + b; }

int hand_tiny_counter = 42;
}
