// Compiles the shared precompiled headers for test executables; nothing links code from here.
int main() { return 0; }
