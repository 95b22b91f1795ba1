// Entry of `client`, the reduced front-end.
int main() { return 1; }
