// Compiles: the formats' own headers and those of the layers below.
#include "formats/datafile.h"
#include "io/safewrite.h"
#include "model/model.h"
