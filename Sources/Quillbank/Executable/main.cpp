// The quillbank executable. The application's entry point takes over here.
int main() { return 0; }
