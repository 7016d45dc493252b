// Must not compile: the engine uses no Qt.
#include <QString>
