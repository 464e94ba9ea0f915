#include <cstdio>

int main()
{
    std::puts("sorvanta-sandbox: not available yet");
    return 1;
}
