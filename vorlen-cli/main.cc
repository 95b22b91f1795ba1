// Entry of `vorlen-cli`.
int main() { return 1; }
