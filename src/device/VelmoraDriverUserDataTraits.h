#pragma once

// The user data keeps its calibration in two tables of its own and no keyed values.
class VelmoraDriverUserDataTraits
{
public:
};
