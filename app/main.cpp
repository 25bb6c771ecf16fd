#include <iostream>

int main() {
    std::cout << "Sorabeni: the main window is not built yet; the session core and its window come later.\n";
    return 0;
}
