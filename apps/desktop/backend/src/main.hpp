// The process entry: crash reporting, mode selection, the exit code.
#pragma once

namespace meklo {
int main(int argc, char** argv);
}
