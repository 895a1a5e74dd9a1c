// Runs or inspects a back end data folder on its own.
#include <cstdio>

int main() {
    std::printf("pendrake-backend\n");
    return 0;
}
