// Placeholder entry point; start-up grows here issue by issue.
int main() { return 0; }
