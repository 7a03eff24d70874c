#include "OrvoFrontEnd.h"
