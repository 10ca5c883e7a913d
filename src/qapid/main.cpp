// Placeholder entry point; the real one follows.
int main() { return 0; }
