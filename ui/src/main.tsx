import { bootstrapPage } from './app/bootstrap';

void bootstrapPage();
