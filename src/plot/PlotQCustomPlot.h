#pragma once

// QCustomPlot for a project built with QT_NO_FOREACH: two of the library's header templates
// (plottableAt, itemAt) still loop with Qt's foreach over a member list that they only read. A
// range-for over the list, not detached, does the same while the header is read.
#ifndef foreach
#define foreach(variable, container) for (variable : qAsConst(container))
#define VELMORA_QCUSTOMPLOT_FOREACH
#endif

#include <qcustomplot.h>

#ifdef VELMORA_QCUSTOMPLOT_FOREACH
#undef foreach
#undef VELMORA_QCUSTOMPLOT_FOREACH
#endif
