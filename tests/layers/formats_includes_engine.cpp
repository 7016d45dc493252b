// Must not compile: the file formats know nothing of the engine.
#include "engine/tpsi.h"
