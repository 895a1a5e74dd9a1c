#pragma once
// Kept by the data manager beside the other domain managers; it has no operations (the signed-in
// member's private node belongs to MyHV_User_Logged_Manager).
class MyHV_Users_Private_Manager {};
